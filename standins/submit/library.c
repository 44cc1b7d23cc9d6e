/* The submission library is the standins_submit archive linked whole. */
