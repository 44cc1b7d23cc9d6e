#pragma once
// The path of the public-folder listing responder (public_folder_responder/
// main.cpp), which a test links or copies into place as "nvstrods".
namespace velmoran::test {

inline const char* PublicFolderResponderBinary() { return PUBLIC_FOLDER_RESPONDER_BINARY; }

}  // namespace velmoran::test
