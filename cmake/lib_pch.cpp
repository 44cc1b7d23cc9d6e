// The library that carries the libraries' precompiled headers.
void velmoran_lib_pch_anchor();
void velmoran_lib_pch_anchor() {}
