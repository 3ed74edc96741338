#include "app/lifecycle.h"

int main() { app::run(); }
