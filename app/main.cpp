// Process entry: hands the arguments to the framework, which runs ZovtarApp.
#include <wx/app.h>

int main(int argc, char** argv) { return wxEntry(argc, argv); }
