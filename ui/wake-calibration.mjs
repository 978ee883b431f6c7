// Wake word calibration. Its code arrives with its feature; the page loads it already.
