// Entry point of velka-proxy.
#include "proxy/app/proxy_server.h"

int main() { return velka::app::Main(); }
