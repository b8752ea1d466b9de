// dbdrop: shows the databases that a server holds and drops the one the user picks.

#include "Application.h"
#include "TForm1.h"

int main(int argc, char* argv[])
{
    TApplication application(argc, argv);
    TForm1 form;
    Form1 = &form;
    form.show();
    return application.exec();
}
