#include "app/lib.hpp"

int main(int argc, char** argv) { return velka::app::run(argc, argv); }
