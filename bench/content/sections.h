#pragma once
// The sections of content_bench, run in this order by main.cpp. Each prints
// its own figures and returns 0, or non-zero when it could not measure
// (a check of its results failed). `rounds` is the number of paired rounds
// whose medians are printed.
namespace velmoran::bench::content {

// Compressed RTF: decompression against libytnef's DecompressRTF and
// compression, in MB/s of RTF text (codec_section.cpp).
int RunCodecSection(int rounds);
// Matching 1,000 keywords over 10 MB of text against grep -F -i -c with the
// same list and text (keywords_section.cpp).
int RunKeywordSection(int rounds);
// Disclaimer insertions per second into a 2 MB TNEF mail; no peer
// (disclaimer_section.cpp).
int RunDisclaimerSection(int rounds);
// HTML to text and RTF with HTML to text on 1 KB to 1 MB of the shapes
// that once grew faster than the input; time per KB by size, no peer
// (html_section.cpp).
int RunHtmlSection(int rounds);

}  // namespace velmoran::bench::content
