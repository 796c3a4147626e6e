// Counts PROJ's proj_trans calls of a whole process, printed at exit: how many
// points GDAL's warper transforms, for the tiler against gdalwarp.
//
//   gcc -O2 -shared -fPIC bench/count_proj_trans.c -o /tmp/count_proj_trans.so -ldl
//   LD_PRELOAD=/tmp/count_proj_trans.so build/bench/heightmap_to_tiles dem.tif out > /dev/null
//
// The tool loads GDAL from its plugin with dlopen, so PROJ is not in the
// global scope and RTLD_NEXT would not find it: the real function comes from
// the library itself, which is loaded by the time GDAL calls it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>

typedef struct {
    double v[4];
} Coordinate;

static atomic_ulong calls;

Coordinate proj_trans(void* operation, int direction, Coordinate coordinate)
{
    static Coordinate (*real)(void*, int, Coordinate);
    if (!real) {
        real = (Coordinate(*)(void*, int, Coordinate))dlsym(dlopen("libproj.so.25", RTLD_LAZY | RTLD_NOLOAD),
                                                            "proj_trans");
    }
    atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
    return real(operation, direction, coordinate);
}

__attribute__((destructor)) static void report(void)
{
    fprintf(stderr, "proj_trans calls: %lu\n", (unsigned long)atomic_load(&calls));
}
