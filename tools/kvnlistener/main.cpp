// Passes the command line unchanged to ListenerMain, whose return value becomes the exit status.
int ListenerMain(int argc, char** argv);
int main(int argc, char** argv) { return ListenerMain(argc, argv); }
