/* The module named in the crash tests' reports. */
int vm_crashtest_module_marker(void);
int vm_crashtest_module_marker(void) { return 1; }
