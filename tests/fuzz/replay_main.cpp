// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a fuzz target over the files of its corpus directories, without libFuzzer: the corpus
// replay that make test runs with the ordinary compiler. Exits 0 when every input passed.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size);

namespace {

void collect(const std::string& path, std::vector<std::string>& files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR* d = opendir(path.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') collect(path + "/" + e->d_name, files);
    }
    closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) collect(argv[i], files);
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        fprintf(stderr, "replay: no inputs\n");
        return 1;
    }
    LLVMFuzzerInitialize(&argc, &argv);
    for (const std::string& name : files) {
        std::ifstream in(name, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fprintf(stdout, "%s\n", name.c_str());
        fflush(stdout);
        LLVMFuzzerTestOneInput(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    }
    fprintf(stdout, "replayed %zu inputs\n", files.size());
    return 0;
}
