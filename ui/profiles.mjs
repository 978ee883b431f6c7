// Profile switch and profile settings. Its code arrives with its feature; the page loads it already.
