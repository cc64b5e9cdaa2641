#include "random.h"

#include <cstdlib>

namespace {

// Tables of algorithm FL as published (Ahrens and Dieter, extensions of
// Forsythe's method), seven significant digits. The comments use the
// publication's 1-based indices: a(i) is a[i - 1].
const double a[32] = {
    0.0,       0.03917609, 0.07841241, 0.1177699, 0.1573107, 0.1970991, 0.2372021, 0.2776904,
    0.3186394, 0.36013,    0.4022501,  0.4450965, 0.4887764, 0.5334097, 0.5791322, 0.626099,
    0.6744898, 0.7245144,  0.7764218,  0.8305109, 0.8871466, 0.9467818, 1.00999,   1.077516,
    1.150349,  1.229859,   1.318011,   1.417797,  1.534121,  1.67594,   1.862732,  2.153875};

const double d[31] = {0.0,       0.0,       0.0,       0.0,       0.0,       0.2636843, 0.2425085, 0.2255674,
                      0.2116342, 0.1999243, 0.1899108, 0.1812252, 0.1736014, 0.1668419, 0.1607967, 0.1553497,
                      0.1504094, 0.1459026, 0.14177,   0.1379632, 0.1344418, 0.1311722, 0.128126,  0.1252791,
                      0.1226109, 0.1201036, 0.1177417, 0.1155119, 0.1134023, 0.1114027, 0.1095039};

const double t[31] = {7.673828e-4, 2.30687e-3,  3.860618e-3, 5.438454e-3, 7.0507e-3,   8.708396e-3,
                      1.042357e-2, 1.220953e-2, 1.408125e-2, 1.605579e-2, 1.81529e-2,  2.039573e-2,
                      2.281177e-2, 2.543407e-2, 2.830296e-2, 3.146822e-2, 3.499233e-2, 3.895483e-2,
                      4.345878e-2, 4.864035e-2, 5.468334e-2, 6.184222e-2, 7.047983e-2, 8.113195e-2,
                      9.462444e-2, 0.1123001,   0.136498,    0.1716886,   0.2276241,   0.330498,
                      0.5847031};

const double h[31] = {3.920617e-2, 3.932705e-2, 3.950999e-2, 3.975703e-2, 4.007093e-2, 4.045533e-2,
                      4.091481e-2, 4.145507e-2, 4.208311e-2, 4.280748e-2, 4.363863e-2, 4.458932e-2,
                      4.567523e-2, 4.691571e-2, 4.833487e-2, 4.996298e-2, 5.183859e-2, 5.401138e-2,
                      5.654656e-2, 5.95313e-2,  6.308489e-2, 6.737503e-2, 7.264544e-2, 7.926471e-2,
                      8.781922e-2, 9.930398e-2, 0.1155599,   0.1404344,   0.1836142,   0.2790016,
                      0.7010474};

// Centre: u* is the fractional part of the scaled first number; returns w.
double centre(int i, double ustar, double aa) {
    for (;;) {
        if (ustar > t[i - 1])
            return (ustar - t[i - 1]) * h[i - 1];
        double w = XRandomUniform() * (a[i] - aa);
        double tt = (0.5 * w + aa) * w;
        for (;;) {
            if (ustar > tt)
                return w;
            double v = XRandomUniform();
            if (ustar < v)
                break;
            tt = v;
            ustar = XRandomUniform();
        }
        ustar = XRandomUniform();
    }
}

// Tail beyond a(32): u is twice the first number, in [0, 1).
double tail(double u, double *aa) {
    int i = 6;
    *aa = a[31];
    u += u;
    while (u < 1.0) {
        *aa += d[i - 1];
        ++i;
        u += u;
    }
    u -= 1.0;
    for (;;) {
        double w = u * d[i - 1];
        double tt = (0.5 * w + *aa) * w;
        for (;;) {
            double ustar = XRandomUniform();
            if (ustar > tt)
                return w;
            double v = XRandomUniform();
            if (ustar < v)
                break;
            tt = v;
        }
        u = XRandomUniform();
    }
}

} // namespace

void XRandomSeed(uint32_t seed) {
    std::srand(seed);
    for (int n = 0; n < 100; ++n)
        std::rand();
}

double XRandomUniform(void) { return std::rand() / 2147483647.0; }

double XRandomNormal(void) {
    // A first number of exactly 0 would be doubled for ever in the tail
    // (and run off the end of d); it is drawn again.
    double u;
    do
        u = XRandomUniform();
    while (u == 0.0);
    double s = u > 0.5 ? 1.0 : 0.0;
    u = 32.0 * (u + (u - s));
    int i = static_cast<int>(u);
    if (i == 32)
        i = 31;
    double aa, w;
    if (i == 0) {
        w = tail(u, &aa);
    } else {
        aa = a[i - 1];
        w = centre(i, u - i, aa);
    }
    double y = aa + w;
    return s == 1.0 ? -y : y;
}
