// Nimbrel: data-centre operations desktop application.
#include "app/startup.hpp"

int main() { return nimbrel::app::run(); }
