// A library in the place of the redirection library that exports none of its names: the
// program must treat every call as missing and the version as 1.
extern "C" int gatemoor_lsp_stub_marker() {
    return 1;
}
