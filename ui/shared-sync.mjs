// Shared-sync conflicts and plugin messages (VelkaSharedSync). Its code arrives with its feature; the page loads it already.
