// The executable's entry.

#include "lib/app.h"

int main() { tarvish::app::run(); }
