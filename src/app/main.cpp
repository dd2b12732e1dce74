#include "app/lib.hpp"

int main(int argc, char** argv) { return brindlex::app::process_main(argc, argv); }
