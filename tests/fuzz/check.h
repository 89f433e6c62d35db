#pragma once

// A broken promise of a reader ends the fuzz run with the input that broke it.
inline void check(bool condition)
{
    if (!condition)
    {
        __builtin_trap();
    }
}
