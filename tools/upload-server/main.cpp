// tarvish-upload-server: a reference Upload server for tarvish scraper.

#include "server.h"

int main(int argc, char** argv) {
    return tarvish::server::run(argc, argv);
}
