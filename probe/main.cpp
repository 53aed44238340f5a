// scaleprobe: reports whether the GPU suits live render-size changes (see scaleprobe.h).

#include <cstdio>
#include <cstdlib>

#include "probe/scaleprobe.h"

int main(int argc, char** argv) {
    return ScaleProbe::Run(argc, argv, std::getenv("GM_GPU_ID"), ScaleProbe::LoaderFunctions(),
                           stdout, stderr);
}
