/* A library the locator tests bind late: tells which copy was loaded. */
int VltLocatorWhich(void);
int VltLocatorWhich(void) { return LOCATOR_COPY; }
