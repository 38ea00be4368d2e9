// The program's entry point; everything else is in main::main.
extern "C" int corvane_main(int argc, char** argv);

int main(int argc, char** argv) { return corvane_main(argc, argv); }
