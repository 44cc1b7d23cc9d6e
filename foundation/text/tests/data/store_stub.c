/* A stand-in executable image that only carries a version record. */
int velmoran_text_store_stub(void);
int velmoran_text_store_stub(void) { return 0; }
