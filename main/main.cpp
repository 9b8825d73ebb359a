#include "main/options.h"

int main(int argc, char** argv) {
  argParse(argc, argv);
  return 0;
}
