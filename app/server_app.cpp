// The application object.  TODO(service host)
#include <wx/app.h>

class zoServerApp : public wxAppConsole {
public:
    int OnRun() override { return 0; }
};

wxIMPLEMENT_APP_NO_MAIN(zoServerApp);
