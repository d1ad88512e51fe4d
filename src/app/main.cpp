// Program entry of the fax network server.
#include <cstdio>

int main() {
    std::puts("Korvel Fax Network Server: the server core is not built yet.");
    return 0;
}
