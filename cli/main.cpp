// Placeholder until the command-line companion lands.
#include <cstdio>

int main()
{
    std::fputs("kadrelo-cli: not built yet\n", stderr);
    return 2;
}
