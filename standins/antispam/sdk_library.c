/* The SDK library is the standins_antispam archive linked whole. */
