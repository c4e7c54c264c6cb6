#pragma once
// The comment that the check edits.
class shared_probe
{
public:
  int value = 1;
};
