# The stand-ins' own version, shared by the tree's build and the stand-ins'
# source package (packaging/framework/CMakeLists.txt). Its major and minor are
# those of the framework interface they stand in for (1.0), which the version
# nodes' names (CONNECTOR_COMMON_1.0.0, CONNECTOR_FRAMEWORKAPI_1.0.0) keep; its
# patch moves whenever what the stand-ins ship changes, so that their package
# never ships two different things under one version. 1.0.1 is the first with
# version nodes: 1.0.0 was built both with and without them.
set(connector_stand_in_version 1.0.1)
