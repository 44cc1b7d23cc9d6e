#pragma once
// The sections of content_bench, run in this order by main.cpp. Each prints
// its own figures and returns 0, or non-zero when it could not measure
// (a check of its results failed). `rounds` is the number of paired rounds
// whose medians are printed.
namespace velmoran::bench::content {

// Compressed RTF: decompression against libytnef's DecompressRTF and
// compression, in MB/s of RTF text (codec_section.cpp).
int RunCodecSection(int rounds);

}  // namespace velmoran::bench::content
