// velmoran-studio: the desktop application. Everything happens in `run`.
#include "velmoran/app/lib/run.h"

int main() {
  velmoran::app::run();
}
