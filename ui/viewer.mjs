// Image, artifact and web viewer (VelkaViewer). Its code arrives with its feature; the page loads it already.
