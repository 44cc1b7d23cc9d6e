/* A small shared library for the module tests. */
int vm_modtest_answer(void);
int vm_modtest_answer(void) { return 42; }
