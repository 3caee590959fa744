// qvrstatus: the machine status command.
int qvrstatus_main(int argc, char** argv);

int main(int argc, char** argv) { return qvrstatus_main(argc, argv); }
