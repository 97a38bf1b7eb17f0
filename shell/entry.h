// The program's whole run, which the launcher calls once it has loaded this library.
#pragma once

extern "C" int vemto_studio_run(int argc, char** argv);
