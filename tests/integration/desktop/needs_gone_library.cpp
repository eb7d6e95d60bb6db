// A program linked to a library the loader cannot find (it has no run path):
// what a copy built against libraries a release upgrade took away does.
extern "C" int tolvan_gone_library_answer();

int main() { return tolvan_gone_library_answer(); }
