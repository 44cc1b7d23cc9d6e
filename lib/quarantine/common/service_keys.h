#pragma once
// Names of the quarantine manager's service and of its parameters key, where
// the set-up writes the database connection and share values.
namespace vlt {

constexpr const char* kVltServiceName = "Norvane Quarantine Manager";
constexpr const char* kVltParametersKey =
    "SYSTEM\\CurrentControlSet\\Services\\Norvane Quarantine Manager\\Parameters";

}  // namespace vlt
