# The stand-ins' version, the framework's they stand in for, shared by the
# tree's build and the stand-ins' own (packaging/framework/CMakeLists.txt).
set(connector_stand_in_version 1.0.0)
