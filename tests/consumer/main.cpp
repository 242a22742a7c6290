// SPDX-License-Identifier: MIT
#include <support/support.h>

#include <cstdio>

int main()
{
    char *copy = xstrdup("Sun, 06 Nov 1994 08:49:37 GMT");
    time_t t = http_date_parse(copy);
    printf("%lld %s\n", static_cast<long long>(t), http_date_text(t));
    xdispose(copy);
    return t == 784111777 ? 0 : 1;
}
