// The release the programs announce. Kept apart from the build system's project
// version, which only numbers the build.
#pragma once

#define CORVAN_RELEASE_NAME "Basalt Lantern"
#define CORVAN_VERSION_FULL "0.18.5.4-unknown"

// Where the welcome text sends new users.
#define CORVAN_PROJECT_WEBSITE "https://tessaldovarnick.org"
