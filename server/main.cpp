// tarvish-upload-server: a reference Upload server for tarvish scraper.

#include "http/server.h"

int main(int argc, char** argv) {
    return tarvish::server::run(argc, argv);
}
