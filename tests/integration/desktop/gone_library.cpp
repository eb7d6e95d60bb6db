// A library the test program below links, never found where it is copied.
extern "C" int tolvan_gone_library_answer() { return 0; }
