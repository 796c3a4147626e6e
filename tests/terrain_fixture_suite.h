#pragma once
// A test suite on the rasters of tests/terrain_fixtures.py, written once for
// the suite into a fresh directory and removed after it.

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

class TerrainFixtureSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        directory = new TemporaryDirectory;
        writeTerrainFixtures(directory->path());
    }
    static void TearDownTestSuite()
    {
        delete directory;
        directory = nullptr;
    }
    static std::string path(const std::string& name) { return directory->path() / name; }

    static inline TemporaryDirectory* directory = nullptr;
};
