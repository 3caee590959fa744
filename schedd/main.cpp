// qvuserproxy: the schedd's helper that works on files as a job's owner. The
// schedd starts it as root with "-i" on two pipes; it becomes the user and
// replaces itself by "<BIN>/qvuserproxy -f <options>".
#include "QvUserProxy.h"

int main(int argc, char** argv) {
    QvUserProxy* proxy = new QvUserProxy();
    proxy->main(argc, argv);
    delete proxy;
    return 0;
}
