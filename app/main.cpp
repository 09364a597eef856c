// Process entry: hands control to the console-application framework.
#include <wx/app.h>

int main(int argc, char** argv) { return wxEntry(argc, argv); }
