// The left bar (VelkaSidebar). Its code arrives with its feature; the page loads it already.
