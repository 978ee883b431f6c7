// Artifact windows and their saved session (VelkaArtifactWindows). Its code arrives with its feature; the page loads it already.
