// SPDX-License-Identifier: MIT
#include <support/support.h>

#include <cstdio>

// Built as the language standard that the build asks for (the header needs
// no more than C++11).
#ifdef CONSUMER_CPLUSPLUS
static_assert(__cplusplus == CONSUMER_CPLUSPLUS, "the consumer is compiled as another C++ standard");
#endif

int main()
{
    char *copy = xstrdup("Sun, 06 Nov 1994 08:49:37 GMT");
    time_t t = http_date_parse(copy);
    printf("%lld %s\n", static_cast<long long>(t), http_date_text(t));
    xdispose(copy);
    return t == 784111777 ? 0 : 1;
}
