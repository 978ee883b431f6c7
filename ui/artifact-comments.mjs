// Comments on artifacts (VelkaArtifactComments). Its code arrives with its feature; the page loads it already.
