// The dashboard's style sheet and script, compiled in: the pages load
// nothing from anywhere else.
#pragma once
#include <string>

struct StaticAsset {
  const char* name;
  const char* type;
  const char* content;
};

const StaticAsset* FindStaticAsset(const std::string& name);
