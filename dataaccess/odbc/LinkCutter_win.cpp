#include "LinkCutter.h"

struct LinkCutter::Links {};

LinkCutter::LinkCutter() = default;

LinkCutter::~LinkCutter() = default;

void LinkCutter::ConnectStarting()
{
    connecting_ = true;
}

void LinkCutter::ConnectEnded()
{
    connecting_ = false;
}

void LinkCutter::Cut() noexcept {}
