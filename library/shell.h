// The user's directories from the environment, shell command lines and pipes, and PATH
// look-ups. Nothing here prints, throws or keeps state: failures are plain values.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

std::filesystem::path homeDir();
std::filesystem::path cacheHome();
std::filesystem::path dataHome();
std::filesystem::path exeDir();

std::string shellQuote(const std::string& text);
int runQuiet(const std::string& command);
FILE* openPipeRead(const std::string& command);
FILE* openPipeWrite(const std::string& command);
int closePipe(FILE* stream);
void lineBufferStdout();
std::string findInPath(const std::string& program);
