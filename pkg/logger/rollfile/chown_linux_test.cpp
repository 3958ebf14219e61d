#include "pkg/logger/rollfile/rollfile.h"

#include <gtest/gtest.h>
